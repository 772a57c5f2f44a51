import { SignInPanel } from './SignInPanel';

export default function AuthRequiredPage() {
  return <SignInPanel blocking={false} />;
}
