import { SignInPanel } from './SignInPanel';

export default function LoginPage() {
  return <SignInPanel blocking />;
}
