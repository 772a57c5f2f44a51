import { Component, type ReactNode } from 'react';
import { Box, Button, Typography } from '@mui/material';
import { errorText } from '../errors/clean';
import type { TFunction } from '../i18n';

interface Props {
  t: TFunction;
  children: ReactNode;
}

interface State {
  error: unknown;
  attempt: number;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, attempt: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? new Error('') };
  }

  render() {
    const { t } = this.props;
    if (this.state.error) {
      return (
        <Box role="alert" sx={{ p: 4, display: 'flex', flexDirection: 'column', gap: 1.5, alignItems: 'flex-start' }}>
          <Typography variant="h6" component="h1">{t('frame.errorTitle')}</Typography>
          <Typography color="text.secondary">{errorText(this.state.error) || t('frame.errorFallback')}</Typography>
          <Button
            variant="contained"
            onClick={() => this.setState((s) => ({ error: null, attempt: s.attempt + 1 }))}
          >
            {t('frame.tryAgain')}
          </Button>
        </Box>
      );
    }
    return <div key={this.state.attempt} style={{ display: 'contents' }}>{this.props.children}</div>;
  }
}
